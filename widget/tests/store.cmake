# The insurer store module on real SQLite files, and its refresh from the
# reference vendor server on loopback.
# Under Wine every SQLite lock and every server start goes through Wine's own
# server, and the whole program takes over ten minutes; there it runs what
# Windows can change (files, renames, locks, the store's .ini) and two refresh
# cases, and Linux runs the rest.
set(store_args)
if(WIN32)
  set(store_args firstRunSeedsTheStore storeAtCurrentLayoutIsOpenedUnchanged
      olderLayoutIsRebuiltAndKeepsSettings rebuiltStoreTakesTheServerListAgain
      damagedStoreIsSetAsideAndRebuilt lockedStoreIsLeftAlone
      "refresh:newer version" "refresh:empty list" "validatorsFollowTheList:304, nothing newer")
  set(store_peers)
else()
  # nginx and PHP's built-in server, as other peers of the refresh.
  set(store_peers ListPeer.cpp)
endif()
perlane_add_test(tst_store SOURCES tst_store.cpp VendorServer.cpp NetworkThreads.h ${store_peers}
                 TIMEOUT 300 LIBS Qt5::Sql ARGS ${store_args})

# The form of the two seed statements compiled into the program.
perlane_add_test(tst_seeddata SOURCES tst_seeddata.cpp)
