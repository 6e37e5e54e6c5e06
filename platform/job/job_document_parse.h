#pragma once
// Parses a job's options or source text with a parser made by a plug-in's creator.
#include "platform/job/job_document.h"
#include "platform/job/object_creator.h"

#include <string>

using YAJL_Handler_Creator = Object_Creator_T<YAJL_Handler>;

// The object a new parser of `creator` made of `text`; empty with the reason in `error` when
// no parser could be made, the text is not complete JSON, or the parser made no object of the
// kind asked for. The parser is given back to the creator in every case.
Job_Options_var parse_job_options(YAJL_Handler_Creator& creator, const std::string& text,
                                  std::string& error);
Job_Source_var parse_job_source(YAJL_Handler_Creator& creator, const std::string& text,
                                std::string& error);
