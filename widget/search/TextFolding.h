#pragma once

#include <QString>

// The form in which typed texts and insurer names are compared by the
// forgiving match: what a clerk types from a card, without accents,
// punctuation or spaces, finds the name as the vendor wrote it.
namespace TextFolding {

// Lower case, accents dropped, ligatures spelt out (œ → oe, æ → ae, ß → ss),
// and only letters, digits, "%" and "_" kept: "C.A.M.I.E.G." and "c a m i e g"
// both give "camieg", "de l'Équipement" gives "delequipement". "%" and "_"
// are kept as plain characters so that they never act as wildcards here.
QString fold(const QString &text);

} // namespace TextFolding
