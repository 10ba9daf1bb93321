// Routines on paths and folders shared by the job, the drop window and the online windows.
#pragma once
