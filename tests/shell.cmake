# Shell: autorun entry, usage report, controller, frameless view.
perlane_add_test(tst_autorunentry SOURCES tst_autorunentry.cpp)
perlane_add_test(tst_usagereport SOURCES tst_usagereport.cpp)
perlane_add_test(tst_widgetservice SOURCES tst_widgetservice.cpp LABELS gui TIMEOUT 180)
perlane_add_test(tst_draggablequickview SOURCES tst_draggablequickview.cpp LABELS gui)
perlane_add_test(tst_rendererchoice SOURCES tst_rendererchoice.cpp)
