// The update window.
#pragma once
