#pragma once

// The JSON kit: pull reader, value tree, writers and typed records.
#include "foundation/json/error.h"
#include "foundation/json/reader.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"
