// SPDX-License-Identifier: MIT
#ifndef ZUWORKERPTR_H
#define ZUWORKERPTR_H

#include "connection/ZuSocketThread.h"

#include <memory>

// A worker's thread must have ended before the object goes.
struct ZuWorkerStop {
    void operator()(ZuSocketThread *pWorker) const
    {
        pWorker->quit();
        pWorker->wait();
        delete pWorker;
    }
};
using ZuWorkerPtr = std::unique_ptr<ZuSocketThread, ZuWorkerStop>;

#endif // ZUWORKERPTR_H
