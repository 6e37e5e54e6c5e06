/*
 * Declares, with C linkage, four make functions that each take an Object_Creator_Exterminator and
 * return an Object_Creator_T<YAJL_Handler>, one each for the backup and restore options and
 * sources, and four gobble functions that take an untyped pointer.
 */
#pragma once
// The plug-in's exported parser creator factories, as the host sees them.
#include "platform/job/object_creator.h"

extern "C" {
Object_Creator_T<YAJL_Handler>* _make_FusionCompute_Backup_Options_Parser_Creator(
    Object_Creator_Exterminator* gobbler);
Object_Creator_T<YAJL_Handler>* _make_FusionCompute_Backup_Source_Parser_Creator(
    Object_Creator_Exterminator* gobbler);
Object_Creator_T<YAJL_Handler>* _make_FusionCompute_Restore_Options_Parser_Creator(
    Object_Creator_Exterminator* gobbler);
Object_Creator_T<YAJL_Handler>* _make_FusionCompute_Restore_Source_Parser_Creator(
    Object_Creator_Exterminator* gobbler);
void _gobble_FusionCompute_Backup_Options_Parser_Creator(void* p);
void _gobble_FusionCompute_Backup_Source_Parser_Creator(void* p);
void _gobble_FusionCompute_Restore_Options_Parser_Creator(void* p);
void _gobble_FusionCompute_Restore_Source_Parser_Creator(void* p);
}
