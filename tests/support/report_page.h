// Reading figures back out of a written report page, as its readers find them.
#pragma once

#include <string>

// The text of the element that carries data-figure="name" after the first
// occurrence of anchor, up to its closing tag; "<no ...>" naming what is missing.
std::string FigureAfter(const std::string &page, const std::string &anchor, const std::string &name);
