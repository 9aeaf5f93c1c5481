// The base toolkit every module builds on.
#pragma once

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
