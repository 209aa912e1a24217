# Logo provider and downloader over real loopback HTTP against the reference
# vendor server, with real files in the test's own data folder; and one run
# over HTTPS with a certificate authority made for the test.
perlane_add_test(tst_logos SOURCES tst_logos.cpp VendorServer.cpp LogoTestSupport.h
                 NetworkThreads.h TIMEOUT 120)
perlane_add_test(tst_logos_https SOURCES tst_logos_https.cpp VendorServer.cpp LogoTestSupport.h
                 TIMEOUT 120)
