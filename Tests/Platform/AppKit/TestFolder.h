#pragma once

// The temporary folder and file helpers of the AppKit tests, for the Foundation and Finder tests.

#include "Platform/AppKit/AppKitTestSupport.h"

using TestFolder = appkit::testing::TempFolder;
using appkit::testing::readFile;
using appkit::testing::writeFile;
