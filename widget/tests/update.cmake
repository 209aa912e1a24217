# The update channel against the reference vendor server on loopback, with
# keys made for the run. The installer it starts is a shell script: Linux only
# (the Windows wiring is tested under Wine by test_wine_update).
if(NOT WIN32)
  perlane_add_test(tst_updatechannel SOURCES tst_updatechannel.cpp VendorServer.cpp
                   TIMEOUT 180)
endif()
