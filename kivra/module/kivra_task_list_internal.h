#pragma once
// A task list as the control panel sends it: JSON text that is either an array of task
// descriptions, or an object whose member "TaskList" is that array (the object is then also
// the command the module's UpdateCommand hook is given). A "TaskList" that is not an array
// counts as no list. Only the elements that are objects are task descriptions; the module
// reports the others and hands them to no hook.

#include "korva/core/ko_types.h"

class KoJsonObject;
class KoJsonValue;
class KoJsonValueCollection;
class KoString;

namespace kivra {

class TaskList {
public:
    // Parses text. Text that is not JSON throws the reader's failure; no value, or a value
    // of another kind, throws "Invalid device command, unknown jsonType." (WrongFormat).
    explicit TaskList(KoString* text);
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // The object form, or null; owned by the list.
    KoJsonObject* Command() const { return command; }
    // The array of elements, or null when the object form has none.
    KoJsonValueCollection* Elements() const { return elements; }

    // The elements in list order: task(object) for each object, which returns false to end
    // the walk, and other(index) for each element of another kind.
    template <class Task, class Other>
    void Walk(Task&& task, Other&& other) const {
        KoInt64 index = 0;
        for (KoJsonValue* v = First(); v; v = Next(v), index++) {
            if (KoJsonObject* object = AsTask(v)) {
                if (!task(object)) return;
            } else {
                other(index);
            }
        }
    }

private:
    KoJsonValue* First() const;
    static KoJsonValue* Next(KoJsonValue* element);
    static KoJsonObject* AsTask(KoJsonValue* element);

    KoJsonValue* root = nullptr;
    KoJsonObject* command = nullptr;
    KoJsonValueCollection* elements = nullptr;
};

}  // namespace kivra
