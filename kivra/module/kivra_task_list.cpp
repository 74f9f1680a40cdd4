/*
 * Parses a command text once and keeps the resulting JSON tree. The command object and the element
 * array are pointers into that tree, found by the constructor. The destructor recycles the tree
 * through root alone, so whatever First, Next and AsTask hand out dies with the list.
 */
#include "kivra/module/kivra_failure_internal.h"
#include "kivra/module/kivra_hold_internal.h"
#include "kivra/module/kivra_task_list_internal.h"
#include "korva/core/ko_container.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

kivra::TaskList::TaskList(KoString* text) {
    JsonHold parsed(KoJsonFactory::DeserializeObject(text));
    KoInt64 kind = parsed ? parsed->GetType() : 0;
    if (kind == KoJsonValueCollection::Type) {
        elements = static_cast<KoJsonValueCollection*>(parsed.get());
    } else if (kind == KoJsonObject::Type) {
        command = static_cast<KoJsonObject*>(parsed.get());
        KoJsonValue* list = command->GetAttr(u"TaskList");
        if (list && list->GetType() == KoJsonValueCollection::Type)
            elements = static_cast<KoJsonValueCollection*>(list);
    } else {
        throw Failure(u"Invalid device command, unknown jsonType.", KoExceptionCode::WrongFormat);
    }
    // Ownership passes last: a throw above ends the constructor without running the destructor,
    // and the hold still frees the tree.
    root = parsed.release();
}

kivra::TaskList::~TaskList() {
    if (root) KoJsonFactory::Recycle(&root);
}

KoJsonValue* kivra::TaskList::First() const { return elements ? elements->GetFirst() : nullptr; }

KoJsonValue* kivra::TaskList::Next(KoJsonValue* element) {
    return KoList<KoJsonValue>::GetNext(element);
}

KoJsonObject* kivra::TaskList::AsTask(KoJsonValue* element) {
    if (!element || element->GetType() != KoJsonObject::Type) return nullptr;
    return static_cast<KoJsonObject*>(element);
}
