/*
 * framework_test.cpp - Odrin's dialog framework in real windows: how a
 * dialog binds the controls of its template and how the bindings end.
 *
 * The dialogs come from framework_test.rc (two push buttons). Wine makes no
 * window without a display: run-with-display.sh runs this program.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "framework/framework.h"
#include "framework_test_resource.h"

namespace {

/* What a ProbeButton leaves in its handle when it is destroyed. */
const HWND kDestroyed = reinterpret_cast<HWND>(static_cast<uintptr_t>(0xDEADB077));

/* A button that marks its handle as it is destroyed (a volatile store, which
 * the compiler keeps), so that a later write through a pointer someone kept
 * to it shows in the storage it leaves behind. */
class ProbeButton : public CButton {
public:
    ~ProbeButton() override { *const_cast<volatile HWND *>(&m_hWnd) = kDestroyed; }
};

/* A dialog on IDD_TEST_BUTTONS that binds two buttons to the given control
 * identifiers. Create is open to the tests; DoModal ends at once with
 * IDCANCEL when cancelAtOnce is set. */
class ButtonsDialog : public CDialog {
public:
    explicit ButtonsDialog(int firstId = IDC_TEST_FIRST, int secondId = IDC_TEST_SECOND,
                           bool cancelAtOnce = false)
        : CDialog(IDD_TEST_BUTTONS), m_firstId(firstId), m_secondId(secondId),
          m_cancelAtOnce(cancelAtOnce)
    {
    }
    using CDialog::Create;

    ProbeButton m_first;
    ProbeButton m_second;
    /* What UpdateData said when the dialog initialised; -1 before. */
    BOOL m_initialExchange = -1;

protected:
    void DoDataExchange(CDataExchange *pDX) override
    {
        DDX_Control(pDX, m_firstId, m_first);
        DDX_Control(pDX, m_secondId, m_second);
    }
    BOOL OnInitDialog() override
    {
        m_initialExchange = UpdateData(FALSE);
        if (m_cancelAtOnce)
            ::PostMessageA(m_hWnd, WM_COMMAND, IDCANCEL, 0);
        return TRUE;
    }

private:
    int m_firstId;
    int m_secondId;
    bool m_cancelAtOnce;
};

/* A dialog that binds a control it does not own to IDC_TEST_FIRST. */
class GivenControlDialog : public CDialog {
public:
    explicit GivenControlDialog(CWnd &control) : CDialog(IDD_TEST_BUTTONS), m_control(control) {}
    using CDialog::Create;

protected:
    void DoDataExchange(CDataExchange *pDX) override
    {
        DDX_Control(pDX, IDC_TEST_FIRST, m_control);
    }

private:
    CWnd &m_control;
};

struct WindowDestroyer {
    void operator()(HWND window) const { ::DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

/* ---------------------------------------------------------------- binding */

/* A bound control holds its template control while the dialog runs; a
 * control that the template lacks makes the exchange fail and the dialog
 * fail to run, instead of leaving a control without a window behind. */
TEST(DialogBinding, RunsOnlyWhenEveryBoundControlIsInTheTemplate)
{
    struct Case {
        int firstId;
        int secondId;
        BOOL exchange;
        INT_PTR result;
    };
    const Case cases[] = {
        {IDC_TEST_FIRST, IDC_TEST_SECOND, TRUE, IDCANCEL},
        {IDC_TEST_FIRST, IDC_TEST_ABSENT, FALSE, -1},
        {IDC_TEST_ABSENT, IDC_TEST_SECOND, FALSE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "binding " << c.firstId << " and " << c.secondId);
        ButtonsDialog dialog(c.firstId, c.secondId, true);
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.m_initialExchange, c.exchange);
        /* Whichever way it ended, the window is gone and no control keeps
         * a handle of it. */
        EXPECT_EQ(dialog.m_hWnd, nullptr);
        EXPECT_EQ(dialog.m_first.m_hWnd, nullptr);
        EXPECT_EQ(dialog.m_second.m_hWnd, nullptr);
        EXPECT_EQ(::FindWindowA("#32770", "Framework test"), nullptr);
    }
}

TEST(DialogBinding, ControlsHoldTheirTemplateControlsUntilTheWindowGoes)
{
    ButtonsDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    EXPECT_EQ(dialog.m_initialExchange, TRUE);
    ASSERT_NE(dialog.m_first.m_hWnd, nullptr);
    EXPECT_EQ(dialog.m_first.m_hWnd, ::GetDlgItem(dialog.m_hWnd, IDC_TEST_FIRST));
    EXPECT_EQ(dialog.m_second.m_hWnd, ::GetDlgItem(dialog.m_hWnd, IDC_TEST_SECOND));

    ::DestroyWindow(dialog.m_hWnd);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    EXPECT_EQ(dialog.m_first.m_hWnd, nullptr);
    EXPECT_EQ(dialog.m_second.m_hWnd, nullptr);
}

/* ---------------------------------------------------------------- lifetime */

/* The dialog object goes while its window exists: its members, the bound
 * buttons among them, are destroyed before the base dialog destroys the
 * window, and nothing may write to them afterwards. */
TEST(DialogLifetime, DestroyingTheObjectLeavesItsDestroyedControlsAlone)
{
    std::optional<ButtonsDialog> dialog(std::in_place);
    ASSERT_TRUE(dialog->Create(nullptr));
    const HWND window = dialog->m_hWnd;
    const HWND button = dialog->m_first.m_hWnd;
    /* The buttons' handles, as places in the storage that outlives them. */
    const auto storage = reinterpret_cast<volatile unsigned char *>(&dialog);
    const std::ptrdiff_t handles[] = {
        reinterpret_cast<volatile unsigned char *>(&dialog->m_first.m_hWnd) - storage,
        reinterpret_cast<volatile unsigned char *>(&dialog->m_second.m_hWnd) - storage,
    };

    dialog.reset();

    EXPECT_FALSE(::IsWindow(window));
    EXPECT_FALSE(::IsWindow(button));
    for (std::ptrdiff_t offset : handles) {
        const volatile unsigned char *left = storage + offset;
        unsigned char bytes[sizeof(HWND)];
        for (unsigned char &b : bytes)
            b = *left++;
        HWND value;
        std::memcpy(&value, bytes, sizeof value);
        EXPECT_EQ(value, kDestroyed) << "a destroyed button was written to";
    }
}

/* A bound control that is destroyed before its dialog's window leaves the
 * dialog's bindings: the window's end must not reach whatever lives at the
 * control's address later, here a new button holding another window. */
TEST(DialogLifetime, AControlDestroyedFirstIsNoLongerTouched)
{
    const UniqueWindow other(::CreateWindowExA(0, "BUTTON", "other", WS_POPUP, 0, 0, 10, 10,
                                               nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(other, nullptr);
    std::optional<CButton> control(std::in_place);
    {
        GivenControlDialog dialog(*control);
        ASSERT_TRUE(dialog.Create(nullptr));
        ASSERT_NE(control->m_hWnd, nullptr);

        control.reset();
        control.emplace();
        control->Attach(other.get());
    }
    EXPECT_EQ(control->m_hWnd, other.get());
}

} // namespace
