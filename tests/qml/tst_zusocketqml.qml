// SPDX-License-Identifier: MIT
import QtQuick 2.15
import QtTest 1.15
import ZuSocket 1.0

TestCase {
    id: testCase
    name: "ZuSocketQml"

    // Generous: a loaded two-core machine starts Python slowly.
    readonly property int waitMs: 30000

    Component {
        id: companionComponent
        CompanionProcess {
            program: zuPython
            arguments: [zuCompanion, zuCompanionDir]
            // The companion leaves only when terminated; no need to wait long.
            stopGracePeriod: 200
        }
    }

    // One companion for the cases that leave it as they found it.
    CompanionProcess {
        id: shared
        program: zuPython
        arguments: [zuCompanion, zuCompanionDir]
        stopGracePeriod: 200
    }

    function readyCompanion(properties) {
        var companion = createTemporaryObject(companionComponent, testCase, properties || {})
        verify(companion)
        tryCompare(companion, "ready", true, waitMs)
        return companion
    }

    // Sends text, with a deadline unless it is undefined, and records what
    // comes back to the callbacks.
    function ask(companion, text, deadline) {
        var result = { calls: 0, value: undefined, kind: -1, text: "", reply: null }
        var onValue = function (value) { result.value = value; ++result.calls }
        var onFailure = function (kind, failureText) {
            result.kind = kind
            result.text = failureText
            ++result.calls
        }
        result.reply = deadline === undefined ? companion.send(text, onValue, onFailure)
                                              : companion.send(text, deadline, onValue, onFailure)
        return result
    }

    function test_answered_data() {
        return [
            { tag: "object", text: "hello", expected: { echo: "hello" }, array: false },
            { tag: "array", text: 'json:[1,"two",{"three":3}]',
              expected: [1, "two", { three: 3 }], array: true },
            { tag: "nested", text: 'json:{"a":{"b":[true,null,2.5]}}',
              expected: { a: { b: [true, null, 2.5] } }, array: false },
            { tag: "raw string", text: "raw:plain text", expected: "plain text", array: false },
            { tag: "with deadline", text: "sleep:50", expected: { echo: "sleep:50" },
              array: false, deadline: 20000 }
        ]
    }

    function test_answered(data) {
        tryCompare(shared, "ready", true, waitMs)
        verify(shared.connected)
        var result = ask(shared, data.text, data.deadline)
        // A binding can show the request as pending until it finishes.
        compare(result.reply.finished, false)
        compare(result.reply.text, data.text)
        tryCompare(result, "calls", 1, waitMs)
        compare(result.kind, -1)
        compare(result.value, data.expected)
        compare(Array.isArray(result.value), data.array)
        compare(result.reply.finished, true)
        compare(result.reply.failed, false)
        compare(result.reply.value, data.expected)
        compare(result.reply.failureText, "")
    }

    function test_refused_data() {
        return [
            { tag: "not running", text: "hello", started: false, why: "not running" },
            { tag: "line break", text: "two\nlines", started: true, why: "line break" }
        ]
    }

    function test_refused(data) {
        var companion = data.started ? shared
                                     : createTemporaryObject(companionComponent, testCase,
                                                             { autoStart: false })
        if (data.started)
            tryCompare(companion, "ready", true, waitMs)
        else
            compare(companion.running, false)
        var result = ask(companion, data.text)
        // The refusal comes from the event loop, once send() has returned.
        compare(result.calls, 0)
        tryCompare(result, "calls", 1, waitMs)
        compare(result.kind, Reply.RequestRefused)
        verify(result.text.indexOf(data.why) >= 0, result.text)
        compare(result.value, undefined)
        compare(result.reply.failed, true)
        compare(result.reply.failure, Reply.RequestRefused)
    }

    function test_deadline() {
        tryCompare(shared, "ready", true, waitMs)
        // The next request waits behind this answer, so it is not much later
        // than the deadline, yet a loaded machine's delay cannot close the gap.
        var late = ask(shared, "sleep:1500", 200)
        tryCompare(late, "calls", 1, waitMs)
        compare(late.kind, Reply.AnswerTimeout)
        compare(late.reply.failed, true)
        compare(late.reply.failure, Reply.AnswerTimeout)
        compare(late.reply.value, undefined)
        // The channel stays up for the next request.
        var next = ask(shared, "hello")
        tryCompare(next, "calls", 1, waitMs)
        compare(next.value, { echo: "hello" })
        compare(late.calls, 1)
    }

    SignalSpy { id: failedSpy; signalName: "failed" }
    SignalSpy { id: stoppedSpy; signalName: "stopped" }

    function test_crash_data() {
        return [
            { tag: "restarted", restartLimit: 3 },
            { tag: "no restart", restartLimit: 0 }
        ]
    }

    function test_crash(data) {
        var companion = readyCompanion({ restartLimit: data.restartLimit })
        failedSpy.clear()
        failedSpy.target = companion
        stoppedSpy.clear()
        stoppedSpy.target = companion
        var firstPid = companion.processId
        verify(firstPid > 0)
        var lost = ask(companion, "crash")
        tryCompare(lost, "calls", 1, waitMs)
        compare(lost.kind, Reply.ConnectionLost)
        tryCompare(companion, "hasFailure", true, waitMs)
        compare(companion.failure, CompanionProcess.Crashed)
        verify(companion.failureText.length > 0)
        compare(failedSpy.count, 1)
        compare(failedSpy.signalArguments[0][0], CompanionProcess.Crashed)
        if (data.restartLimit > 0) {
            tryCompare(companion, "ready", true, waitMs)
            verify(companion.running)
            verify(companion.processId !== firstPid)
            var next = ask(companion, "hello")
            tryCompare(next, "calls", 1, waitMs)
            compare(next.value, { echo: "hello" })
            compare(stoppedSpy.count, 0)
        } else {
            tryCompare(companion, "running", false, waitMs)
            compare(companion.ready, false)
            stoppedSpy.wait(waitMs)
            var refused = ask(companion, "hello")
            tryCompare(refused, "calls", 1, waitMs)
            compare(refused.kind, Reply.RequestRefused)
        }
    }

    Component {
        id: clientComponent
        SocketClient {}
    }

    // A SocketClient of its own beside the companion's: the Python companion
    // serves every client that connects.
    function test_socket_client_data() {
        return [
            { tag: "tcp", transport: CompanionProcess.Tcp },
            { tag: "local socket", transport: CompanionProcess.LocalSocket }
        ]
    }

    function test_socket_client(data) {
        var companion = readyCompanion({ transport: data.transport })
        var where = data.transport === CompanionProcess.Tcp ? { port: companion.port }
                                                            : { serverName: companion.socketPath }
        var client = createTemporaryObject(clientComponent, testCase, where)
        verify(client)
        tryCompare(client, "connected", true, waitMs)
        var result = ask(client, 'json:{"list":[1,2]}')
        compare(result.reply.finished, false)
        tryCompare(result, "calls", 1, waitMs)
        compare(result.value, { list: [1, 2] })
        var late = ask(client, "sleep:3000", 200)
        tryCompare(late, "calls", 1, waitMs)
        compare(late.kind, Reply.AnswerTimeout)
    }

    function test_destroyed_with_request_pending() {
        var companion = readyCompanion()
        var calls = 0
        var reply = companion.send("sleep:300", function () { ++calls }, function () { ++calls })
        compare(reply.finished, false)
        companion.destroy()
        // The pending reply goes with its companion: its properties read undefined.
        tryVerify(function () { return reply.finished === undefined }, waitMs)
        // Silence is the point: the answer would have come after 300 ms.
        wait(1000)
        compare(calls, 0)
    }

    function test_restart_by_hand_data() {
        return [
            { tag: "stop, then start", stopFirst: true },
            { tag: "start while running", stopFirst: false }
        ]
    }

    function test_restart_by_hand(data) {
        var companion = readyCompanion()
        var firstPid = companion.processId
        stoppedSpy.clear()
        stoppedSpy.target = companion
        if (data.stopFirst) {
            companion.stop()
            stoppedSpy.wait(waitMs)
            compare(companion.running, false)
            compare(companion.ready, false)
            compare(companion.connected, false)
            compare(companion.hasFailure, false)
        }
        companion.start()
        // The old child is stopped first, without waiting in start().
        compare(companion.ready, false)
        tryCompare(stoppedSpy, "count", 1, waitMs)
        tryCompare(companion, "ready", true, waitMs)
        verify(companion.processId !== firstPid)
        var result = ask(companion, "hello")
        tryCompare(result, "calls", 1, waitMs)
        compare(result.value, { echo: "hello" })
    }
}
