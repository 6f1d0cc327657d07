// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETEXPORT_H
#define ZUSOCKETEXPORT_H

/// \file
/// The export macro of the library's public classes and functions.

#include <QtCore/qglobal.h>

/// Exports a public symbol from the library, and imports it into a host.
#if defined(ZUSOCKET_BUILD_LIBRARY)
#  define ZUSOCKET_EXPORT Q_DECL_EXPORT
#else
#  define ZUSOCKET_EXPORT Q_DECL_IMPORT
#endif

#endif // ZUSOCKETEXPORT_H
