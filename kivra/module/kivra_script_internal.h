#pragma once
// The module console's script engine, made and freed where the console lives.

class KoScriptEngine;

namespace kivra {
KoScriptEngine* NewScriptEngine();
void DeleteScriptEngine(KoScriptEngine*& engine);
}  // namespace kivra
