// SPDX-License-Identifier: MIT
#ifndef ZUEXITCODES_H
#define ZUEXITCODES_H

// The exit codes of every zusocket subcommand: the same cause gives the same
// code whichever subcommand met it.
namespace ZuExit {

constexpr int kOk = 0;
// The peer did something wrong or stopped answering, or a check case failed.
constexpr int kFailure = 1;
// A bad option, value or case name.
constexpr int kUsage = 2;
// Nothing to talk to: the port could not be listened on, or no peer accepted
// or made a connection within the timeout.
constexpr int kUnreachable = 3;

} // namespace ZuExit

#endif // ZUEXITCODES_H
