/*
 * framework_test_resource.h - identifiers of the dialog template that the
 * framework tests create (framework_test.rc).
 */
#ifndef ODRIN_FRAMEWORK_TEST_RESOURCE_H
#define ODRIN_FRAMEWORK_TEST_RESOURCE_H

#define IDD_TEST_BUTTONS 200
#define IDC_TEST_FIRST 300
#define IDC_TEST_SECOND 301
/* In no template. */
#define IDC_TEST_ABSENT 399

#endif
