#include "logos/LogoDownloader.h"
