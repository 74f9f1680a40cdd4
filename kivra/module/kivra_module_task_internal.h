#pragma once
// The module's periodic tasks: each runs one virtual operation of its module, so a derived
// module's override runs. The module is not owned.

#include "kivra/module/kivra_module.h"
#include "korva/services/ko_task.h"

template <void (KivraModule::*Run)()>
class KivraModuleTask : public KoTask {
public:
    explicit KivraModuleTask(KivraModule* module) : module(module) {}
    void Execute() override { (module->*Run)(); }

private:
    KivraModule* module;
};

using TaskValueUpdate = KivraModuleTask<&KivraModule::ValueUpdate>;
using TaskValueCommit = KivraModuleTask<&KivraModule::ValueCommit>;
using TaskUpdateTask = KivraModuleTask<&KivraModule::UpdateTask>;
