/*
 * Maps an event id to its name text through the shared list.
 */
#include "app/EventIds.h"

const char* eventIdName(int id)
{
    switch (id) {
#define QN_EVENT_NAME(name, number) \
    case name: return #name;
        QN_EVENT_IDS(QN_EVENT_NAME)
#undef QN_EVENT_NAME
    default: return "";
    }
}
