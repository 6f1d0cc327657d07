// SPDX-License-Identifier: MIT
#include "ZuCheckCase.h"

// Puts the checker's table together: zuCheckCases joins the lists in the order of the section ids
// given here, so a new section needs a place in both.
QList<ZuCheckSection> zuCheckSections()
{
    return {
            {"1", "Handshake"},  {"2", "Framing"}, {"3", "Request envelope"},
            {"4", "Robustness"}, {"5", "Figures"}, {"6", "Started by a host"},
    };
}

QList<ZuCheckCase> zuCheckCases()
{
    return zuCheckHandshakeCases() + zuCheckFramingCases() + zuCheckEnvelopeCases()
            + zuCheckRobustnessCases() + zuCheckFigureCases() + zuCheckStartCases();
}
