#include "core/config_verdict.h"

const wchar_t *ConfigVerdictLabel(uint32_t verdict)
{
    static const wchar_t *const labels[6] = {
        L"WRITABLE", L"FIXED / SUSPECT", L"READ FAILED",
        L"VERIFY FAILED", L"RESTORE FAILED", L"UNSUPPORTED",
    };
    if (verdict >= 1 && verdict <= 6)
        return labels[verdict - 1];
    return L"NOT TESTED";
}
