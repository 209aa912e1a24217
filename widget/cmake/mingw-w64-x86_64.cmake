# Cross build for Windows x86_64 with Debian's MinGW-w64 compilers (POSIX
# threads) against the Qt for Windows in /opt/qt5-mingw (or QT5_MINGW_ROOT).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PERLANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PERLANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PERLANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PERLANE_MINGW_PREFIX}-windres)

if(DEFINED ENV{QT5_MINGW_ROOT})
  set(PERLANE_QT_ROOT $ENV{QT5_MINGW_ROOT})
else()
  set(PERLANE_QT_ROOT /opt/qt5-mingw)
endif()
set(CMAKE_FIND_ROOT_PATH ${PERLANE_QT_ROOT} /usr/${PERLANE_MINGW_PREFIX})
set(CMAKE_PREFIX_PATH ${PERLANE_QT_ROOT})

# Host programs (moc, rcc) from the host; libraries and headers from the target roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
