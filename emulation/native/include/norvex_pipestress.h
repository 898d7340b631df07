#pragma once
#ifdef __cplusplus
extern "C" {
#endif
const char *nvx_version(void);
#ifdef __cplusplus
}
#endif
