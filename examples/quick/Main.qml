// SPDX-License-Identifier: MIT
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import ZuSocket 1.0

// A text field, the companion's answers below it, a busy indicator while a
// request is pending and the companion's state above; nothing here waits.
ApplicationWindow {
    id: window
    width: 480
    height: 360
    visible: true
    title: qsTr("ZuSocket Quick host")

    property string program: "python3"
    property var companionArguments: []
    // Sent once the companion is ready.
    property var firstRequests: []
    property int pending: 0

    signal companionReady()
    signal answered(string text)

    //! [companion]
    function ask(text) {
        window.pending += 1
        companion.send(text, 5000, function (value) {
            window.pending -= 1
            const shown = typeof value === "string" ? value : JSON.stringify(value)
            answers.append({ request: text, answer: shown, failed: false })
            window.answered(shown)
        }, function (kind, failureText) {
            window.pending -= 1
            answers.append({ request: text, answer: failureText, failed: true })
            window.answered(failureText)
        })
    }

    CompanionProcess {
        id: companion
        program: window.program
        arguments: window.companionArguments
        restartLimit: 3
        onReadyChanged: {
            if (!companion.ready)
                return
            window.companionReady()
            for (const text of window.firstRequests) {
                field.text = text
                window.ask(text)
            }
        }
    }
    //! [companion]

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: companion.ready ? qsTr("Companion ready (pid %1)").arg(companion.processId)
                    : companion.hasFailure ? companion.failureText
                    : companion.running ? qsTr("Starting the companion…")
                    : qsTr("Companion stopped")
            }
            BusyIndicator {
                implicitWidth: 32
                implicitHeight: 32
                running: window.pending > 0
            }
        }

        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: field
                Layout.fillWidth: true
                placeholderText: qsTr("Text to send")
                onAccepted: if (sendButton.enabled) window.ask(field.text)
            }
            Button {
                id: sendButton
                text: qsTr("Send")
                enabled: companion.ready && field.text.length > 0
                onClicked: window.ask(field.text)
            }
        }

        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: ListModel { id: answers }
            delegate: Label {
                required property string request
                required property string answer
                required property bool failed
                width: ListView.view.width
                elide: Text.ElideRight
                color: failed ? "firebrick" : "black"
                text: request + " → " + answer
            }
        }
    }
}
