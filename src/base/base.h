#pragma once
// Shared helpers: the one header other modules include from base.

#include "base/base64.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/drain_queue.h"
#include "base/file_limit.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/result.h"
#include "base/small_file.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/thread_name.h"
