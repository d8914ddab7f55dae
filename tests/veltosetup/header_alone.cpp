// The public header compiles on its own, first and alone in its translation unit.
#include <veltosetup.h>

static_assert(VS_OK == 0 && VS_EINVAL < 0, "result codes");
