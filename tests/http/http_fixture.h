// The local HTTPS set-up now lives in the shared test support.
#pragma once

#include "support/https.h"
