// The transferred-files box under the home cards. UI thread only.
#pragma once

#include "estado/estado.h"

namespace kv::ui {

// The box's content, drawn while the caller holds the state lock (`e` is the locked state).
void transfer_box_closure(Estado& e);

}  // namespace kv::ui
