// SPDX-License-Identifier: MIT
#ifndef ZUFAILURE_H
#define ZUFAILURE_H

// What a connection reports as going wrong. The values are those of
// ZuSocketClient::Failure, so that the client passes them on unchanged.
namespace ZuFailure {

enum Kind : int {
    ConnectionFailed,
    HandshakeTimeout,
    DeliveryStopped,
    FrameTooLarge,
    UnexpectedAnswer,
    AnswerTimeout,
    NoDescriptors,
    PeerRejected,
    // A server's connection only, so never a client's value: its partial
    // frame would pass the bytes all of the server's connections may hold.
    InboundBudget = 1000
};

// The kind's name, as ZuSocketClient::Failure spells it, for log lines.
inline const char *name(int nKind)
{
    switch (nKind) {
    case ConnectionFailed:
        return "ConnectionFailed";
    case HandshakeTimeout:
        return "HandshakeTimeout";
    case DeliveryStopped:
        return "DeliveryStopped";
    case FrameTooLarge:
        return "FrameTooLarge";
    case UnexpectedAnswer:
        return "UnexpectedAnswer";
    case AnswerTimeout:
        return "AnswerTimeout";
    case NoDescriptors:
        return "NoDescriptors";
    case PeerRejected:
        return "PeerRejected";
    case InboundBudget:
        return "InboundBudget";
    }
    return "Failure";
}

} // namespace ZuFailure

#endif // ZUFAILURE_H
