#pragma once
// Fill the client IO options of a job from the agent host and the job definition.
#include "platform/client_io/client_io_base.h"

#include <string>

class Job_Definition;

// Puts value among the options' extra options under the name of HTTP header `head`; nothing
// when the header has no name.
void set_http_head_to_options(Client_IO_Base::Options& opts, int head, const std::string& value);

// The access key as the access-key request header.
void set_access_key_to_options(Client_IO_Base::Options& opts, const std::string& access_key);

// The access key of this host: its node access key on the backup server's own host, else its
// own access key.
void set_options_by_host(Client_IO_Base::Options& opts);

// Retry time, resumption buffer and rate limits of the definition. The limits hold for the
// whole job: its connections share one budget per direction (the job's id, a new run tag).
void set_options_by_job_def(Client_IO_Base::Options& opts, const Job_Definition& def);
