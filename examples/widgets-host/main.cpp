// SPDX-License-Identifier: MIT
// A Qt Widgets host: a window that sends what is typed into its text field to
// the companion on 127.0.0.1:PORT and lists the answers as they come.
#include "AnswerWindow.h"

#include <QtWidgets/QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    AnswerWindow window(argc > 1 ? QByteArray(argv[1]).toUShort() : 4711);
    window.resize(480, 320);
    window.show();
    return app.exec();
}
