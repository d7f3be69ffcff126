#pragma once
// The service fixture with a shop: group G plays "/<shop>/week.grid" over list L1 (a, b,
// c): a and b have normalized media, c none; a has an artwork. Tests call WriteShop()
// between ServiceFixture::SetUp() and Start().
#include <string>

#include "com/lists/list.h"
#include "com/lists/lists_storage.h"
#include "support/service_fixture.h"

namespace zelvoh::testing {

class ShopFixture : public ServiceFixture {
 protected:
  // Writes the media, the program and its configuration, stores L1 and returns it.
  com::List WriteShop() {
    shop = "shop" + accTid;
    programId = "/" + shop + "/week.grid";
    L1 = accTid + "-L1";
    for (const char* media : {"cat/o/a.mp3", "cat/o/b.mp3", "cat/o/c.mp3", "cat/n/a.mp3", "cat/n/b.mp3"})
      Write("/stocks/catalogs/" + std::string(media), std::string("media ") + media);
    Write("/stocks/artworks/cat/x/a.jpg", "jpeg");
    com::List list;
    list.Lid = L1;
    list.Name = L1;
    list.Access = "/shop/o/" + L1 + ".json";
    int64_t i = 0;
    for (const char* access : {"/cat/o/a.mp3", "/cat/o/b.mp3", "/cat/o/c.mp3"}) {
      com::ListTrack t;
      t.Access = access;
      list.Tracks[i] = t;
      list.AllTracks[i++] = t;
    }
    com::SharedListsStorage().StoreList(list);
    Write("/stocks/programs/" + shop + "/week.grid",
          "#lists:\nfirst = [*:/shop/o/" + L1 + ".json]\n#actors:\na1 = audio\n#channel: main\n$all = * * * * {\na1 -> pause()\n}\n");
    Write("/fleets/configurations/" + shop + "/week/p/_default.json", R"({"title":"Shop"})");
    Write("/fleets/configurations/_default_settings/p/settings_buttons.json", "{}");
    return list;
  }

  std::string shop, L1;
};

}  // namespace zelvoh::testing
