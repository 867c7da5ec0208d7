// The maker's website: a base address fixed when the program is built.
#pragma once

#include <string>

// The base address (an HTTPS origin). Test builds alone take another from the environment
// variable MERUV_TEST_WEBSITE.
std::wstring WebsiteBaseAddress();
// The base address followed by "/desktop-bootstrap.php".
std::wstring StartPageAddress();
