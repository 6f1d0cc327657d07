// SPDX-License-Identifier: MIT
#ifndef ZULISTENBACKLOG_H
#define ZULISTENBACKLOG_H

// Companions that connect in a burst wait in the kernel's accept queue; one
// longer than Qt's default of 50 keeps their connections from being dropped.
// The longest queue the platform allows.
int zuLongestListenBacklog();

#endif // ZULISTENBACKLOG_H
