#pragma once

// The one include for users of the format library: read, create and save
// databases (KdbxFormat), the open database (KdbxFile) and its objects
// (KdbxGroup, KdbxEntry, KdbxMeta), credentials, values and errors.

#include "kdbx/crypto/argon2.h"
#include "kdbx/crypto/cipher.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/kdf_type.h"
#include "kdbx/crypto/protected_value.h"
#include "kdbx/kdbx_binary.h"
#include "kdbx/kdbx_custom_data.h"
#include "kdbx/kdbx_deleted_object.h"
#include "kdbx/kdbx_document.h"
#include "kdbx/kdbx_entry.h"
#include "kdbx/kdbx_exceptions.h"
#include "kdbx/kdbx_file.h"
#include "kdbx/kdbx_format.h"
#include "kdbx/kdbx_group.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_merge.h"
#include "kdbx/kdbx_meta.h"
#include "kdbx/kdbx_object.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/kdbx_times.h"
#include "kdbx/kdbx_uuid.h"
#include "kdbx/kdbx_xml.h"
