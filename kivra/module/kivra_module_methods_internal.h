#pragma once
// The twelve remote methods a module makes once and owns; its transport engine only refers
// to them while it lives.

#include <memory>
#include <vector>

class KivraModule;
class KivraTransportEngine;
class KotpMethod;

namespace kivra {

class ModuleMethods {
public:
    explicit ModuleMethods(KivraModule* module);
    ~ModuleMethods();
    ModuleMethods(const ModuleMethods&) = delete;
    ModuleMethods& operator=(const ModuleMethods&) = delete;

    // Adds every method, in the module's order.
    void AddTo(KivraTransportEngine* engine);

private:
    std::vector<std::unique_ptr<KotpMethod>> methods;
};

}  // namespace kivra
