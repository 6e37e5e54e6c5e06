/*
 * Out-of-line virtual destructors of the three job document interfaces.
 */
#include "platform/job/job_document.h"

Job_Options::~Job_Options() = default;
Job_Source::~Job_Source() = default;
Job_Document_Product::~Job_Document_Product() = default;
