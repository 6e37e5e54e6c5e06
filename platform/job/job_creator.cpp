/*
 * Out-of-line destructor of the abstract plug-in job creator service object.
 */
#include "platform/job/job_creator.h"

Job_Creator::~Job_Creator() = default;
