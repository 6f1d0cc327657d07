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
    NoDescriptors
};

} // namespace ZuFailure

#endif // ZUFAILURE_H
