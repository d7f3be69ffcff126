#pragma once
// The page that opens one track list, in its normalized variant, for a member who may
// edit it; the editing is done by the page's scripts through the file service.
#include "com/web/access_gates.h"

namespace zelvoh::pages {

// The body of "/e/l/edit/:Lid", run past the list-edit gate (creation not allowed). A
// list that is not stored answers the "Unexisting Playlist" page with 200.
com::GuardedBody ListPage();

}  // namespace zelvoh::pages
