// SPDX-License-Identifier: MIT
#ifndef ZUSOCKETEXPORT_H
#define ZUSOCKETEXPORT_H

#include <QtCore/qglobal.h>

#if defined(ZUSOCKET_BUILD_LIBRARY)
#  define ZUSOCKET_EXPORT Q_DECL_EXPORT
#else
#  define ZUSOCKET_EXPORT Q_DECL_IMPORT
#endif

#endif // ZUSOCKETEXPORT_H
