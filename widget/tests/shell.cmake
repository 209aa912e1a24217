# Shell: autorun entry, usage report, controller, frameless view.
if(NOT WIN32) # the freedesktop entry; Windows has tests/windows/tst_autorunentry_windows
  perlane_add_test(tst_autorunentry SOURCES tst_autorunentry.cpp)
endif()
perlane_add_test(tst_usagereport SOURCES tst_usagereport.cpp)
perlane_add_test(tst_widgetservice SOURCES tst_widgetservice.cpp LABELS gui TIMEOUT 180)
perlane_add_test(tst_draggablequickview SOURCES tst_draggablequickview.cpp LABELS gui)
perlane_add_test(tst_rendererchoice SOURCES tst_rendererchoice.cpp)
# The system's proxy and a proxy that asks for credentials (on Linux the
# http_proxy variable; Windows's Internet settings are tested under Wine).
if(NOT WIN32)
  perlane_add_test(tst_proxypolicy SOURCES tst_proxypolicy.cpp)
endif()
