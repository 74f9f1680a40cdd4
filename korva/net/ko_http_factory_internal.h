#pragma once
// Start, stop and trim steps of the HTTP constants and pools (KorvaInit, KorvaDispose,
// KorvaCollect, KoMemManager::Collect).

void KoHttpConstantInit();
void KoHttpConstantDispose();
void KoHttpFactoryInit();
void KoHttpFactoryDispose();
void KoHttpFactoryCollect(bool smart);
