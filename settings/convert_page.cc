// CConvertPage (see convert_page.h).
#include "settings/convert_page.h"

#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/wide_string.h"
#include "platform/storage/file_api.h"
#include "platform/storage/folder_walk.h"

namespace {

// Every path the page builds is held in a buffer of this many units, so it
// is at most 255 characters long, as the walk's are. A folder or file whose
// path would be longer is passed over rather than cut into another name.
constexpr size_t kPathUnits = platform::kMaxWalkPath + 1;

// `folder` + "\" + `name` into `path`; false, leaving nothing usable, when it
// does not fit.
bool BuildPath(WCHAR (&path)[kPathUnits], LPCWSTR folder, LPCWSTR name) {
    return platform::WideCopy(path, kPathUnits, folder) && platform::WideAppend(path, kPathUnits, u"\\") &&
           platform::WideAppend(path, kPathUnits, name);
}

}  // namespace

IMPLEMENT_DYNCREATE(CConvertPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CConvertPage, CPropertyPage)
ON_BN_CLICKED(IDC_CONVERT, OnConvert)
END_MESSAGE_MAP()

CConvertPage::CConvertPage() : CPropertyPage(IDD_CONVERT) {}

CConvertPage::~CConvertPage() = default;

void CConvertPage::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_STATUS, m_strStatus);
}

BOOL CConvertPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    FillStorageDeviceList();
    return TRUE;
}

void CConvertPage::FillStorageDeviceList() {
    WIN32_FIND_DATAW entry;
    HANDLE search = platform::FindFirstFileW(u"\\*", &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    auto* pDeviceList = static_cast<CComboBox*>(GetDlgItem(IDC_DEVICE_LIST));
    pDeviceList->ResetContent();
    do {
        // Every mounted storage card is a root folder marked temporary.
        constexpr DWORD kCardFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
        if ((entry.dwFileAttributes & kCardFolder) == kCardFolder) pDeviceList->AddString(entry.cFileName);
    } while (platform::FindNextFileW(search, &entry));
    platform::FindClose(search);
}

void CConvertPage::OnConvert() {
    auto* pDeviceList = static_cast<CComboBox*>(GetDlgItem(IDC_DEVICE_LIST));
    const int nSelected = pDeviceList->GetCurSel();
    if (nSelected == CB_ERR) {
        AfxMessageBox(u"Please select Storage Device above.");
        return;
    }
    m_strStatus = u"Converting...";
    ShowStatus();
    m_strDamaged.Empty();

    CString strDevice;
    pDeviceList->GetLBText(nSelected, strDevice);
    WCHAR szCardRoot[kPathUnits] = u"\\";
    const bool bRootFits = platform::WideAppend(szCardRoot, kPathUnits, strDevice);
    if (bRootFits) ConvertFolder(szCardRoot);

    m_strStatus = u"Finish";
    // A damaged file is left exactly as it is (converting it would keep only
    // what still decodes); the user is told which, to salvage them.
    if (!m_strDamaged.IsEmpty()) {
        m_strStatus += u"\r\nDamaged, left as they are:";
        m_strStatus += m_strDamaged;
    }
    ShowStatus();

    // Written after every conversion, whatever happened to single files; an
    // existing marker is replaced by an empty one.
    WCHAR szMarker[kPathUnits];
    if (bRootFits && BuildPath(szMarker, szCardRoot, u"quillane.x13")) {
        HANDLE hMarker = platform::CreateFileW(szMarker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (hMarker != INVALID_HANDLE_VALUE) platform::CloseHandle(hMarker);
    }
}

void CConvertPage::ConvertFolder(LPCWSTR pszFolder) {
    // The platform's walk: depth first in search order, each sub-folder
    // walked completely while its parent's search stays open, and a folder
    // or file whose path would not fit 255 characters passed over.
    platform::FolderWalkEvents events;
    events.file = [this](const std::u16string& folder, const std::u16string&, const WIN32_FIND_DATAW& entry) {
        ConvertFile(folder.c_str(), entry.cFileName);
    };
    platform::WalkFolderTree(pszFolder, events);
}

void CConvertPage::ConvertFile(LPCWSTR pszFolder, LPCWSTR pszName) {
    WCHAR szPath[kPathUnits];
    if (!BuildPath(szPath, pszFolder, pszName)) return;

    m_strStatus = u"Converting ...\r\n";
    m_strStatus += pszFolder;
    m_strStatus += u"\\\r\n";
    m_strStatus += pszName;
    ShowStatus();
    platform::Sleep(100);

    // Exclusive access: a file that another program holds open is passed over.
    HANDLE hFile = platform::CreateFileW(szPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                         nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        if (platform::GetLastError() == ERROR_FILE_CORRUPT) {
            m_strDamaged += u"\r\n";
            m_strDamaged += szPath;
        }
        return;
    }
    // Through the filter the flush counts as a write, so the close compresses.
    platform::FlushFileBuffers(hFile);
    platform::CloseHandle(hFile);
}

void CConvertPage::ShowStatus() {
    UpdateData(FALSE);
    // The whole conversion runs inside the Convert button's handler: paint
    // the status box now, without letting any input in.
    GetDlgItem(IDC_STATUS)->UpdateWindow();
}
