// SPDX-License-Identifier: MIT
#ifndef ZUREPLYPRIVATE_H
#define ZUREPLYPRIVATE_H

#include "ZuReply.h"
#include "ZuReplyCore.h"

#include <memory>

// The state of a ZuReply; reply's thread only, but for the core, which the
// client reaches from any thread.
class ZuReplyPrivate
{
    Q_DECLARE_PUBLIC(ZuReply)

public:
    explicit ZuReplyPrivate(ZuReply *pReply);

    // A new reply in the calling thread, and the state of one.
    static ZuReply *create();
    static ZuReplyPrivate *get(ZuReply *pReply) { return pReply->d_func(); }

    // Takes the result when the reply has not finished yet; true when it did.
    bool complete(const ZuReplyResult &result);
    // Emits sgFinished the first time it is called after complete.
    void emitFinished();
    // Emits sgFinished from the event loop.
    void postFinished();

    ZuReply *const q_ptr;
    const std::shared_ptr<ZuReplyObjectCore> m_pCore;
    bool m_bFinished = false;
    bool m_bEmitted = false;
    ZuReplyResult m_result;
};

#endif // ZUREPLYPRIVATE_H
