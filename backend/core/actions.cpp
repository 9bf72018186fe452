/*
 * Builds the fixed action table with empty handlers, then lets handlers be wired into it and
 * actions looked up, both by name.
 */
#include "backend/core/actions.h"

#include <stdexcept>

namespace brisolt {

DispatchTable::DispatchTable()
    : actions_{
          {"scan", false, Phases::Scan, true, {}},
          {"install", true, Phases::None, true, {}},
          {"cloud", true, Phases::None, true, {}},
          {"bridge_inspect", true, Phases::None, true, {}},
          {"bridge_install", true, Phases::None, true, {}},
          {"remote_info", false, Phases::Quiet, true, {}},
          {"quit", false, Phases::None, false, {}},
      } {}

// The delegated constructor fills the table first, so each name has a slot to find; a repeated
// name keeps its last handler.
DispatchTable::DispatchTable(std::initializer_list<std::pair<std::string_view, Handler>> handlers)
    : DispatchTable() {
    for (const auto& [name, handler] : handlers) (*this)[name] = handler;
}

// Throws for "quit" too, since its runs_job is false, although find returns it.
Handler& DispatchTable::operator[](std::string_view name) {
    for (auto& action : actions_)
        if (action.name == name && action.runs_job) return action.handler;
    throw std::logic_error("No job action named " + std::string(name));
}

// The pointer refers into this table and must not outlive it.
const Action* DispatchTable::find(std::string_view name) const {
    for (const auto& action : actions_)
        if (action.name == name) return &action;
    return nullptr;
}

}  // namespace brisolt
