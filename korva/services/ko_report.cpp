/*
 * Gives both sinks their type ids and empty bodies, so a message to an overload left unoverridden
 * is simply dropped.
 */
#include "korva/services/ko_report.h"

const KoInt64 KoReport::Type = 0x81ffffa;
const KoInt64 KoErrorReport::Type = 0x81ffffb;

KoInt64 KoReport::GetType() const { return Type; }
void KoReport::Report(const KoWChar*) {}
void KoReport::Report(const char*) {}
void KoReport::Report(KoString*) {}

KoInt64 KoErrorReport::GetType() const { return Type; }
void KoErrorReport::Report(KoException*) {}
