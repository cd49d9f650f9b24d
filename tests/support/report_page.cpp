#include "tests/support/report_page.h"

std::string FigureAfter(const std::string &page, const std::string &anchor, const std::string &name)
{
    size_t at = page.find(anchor);
    if (at == std::string::npos)
        return "<no " + anchor + ">";
    at = page.find("data-figure=\"" + name + "\"", at);
    if (at == std::string::npos)
        return "<no figure " + name + ">";
    size_t start = page.find('>', at) + 1;
    return page.substr(start, page.find('<', start) - start);
}
