// Resource ids of Meruv Desktop, shared by the resource script and the code.
#pragma once

#define IDI_MERUV_DESKTOP 101
