// GDI on cairo, text with pango: brushes, pens and fonts (created and stock), device contexts
// on a window's client surface, FillRect, RoundRect, Rectangle, DrawTextW and the text colours.
// Shapes are drawn without anti-aliasing and with GDI's pixel rules (the right and bottom edges
// are outside the figure).
#include "ui_internal.h"

#include <platform/faults.h>

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

enum class Kind { Brush, Pen, Font };

struct GdiObject {
    Kind kind;
    COLORREF color = 0;
    bool hollow = false;  // null brush or null pen
    int width = 1;
    int pixel_size = 12;
    bool bold = false;
    bool stock = false;
    int selected = 0;  // in how many DCs it is selected
};

struct Dc {
    HWND window = nullptr;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    GdiObject* brush = nullptr;
    GdiObject* pen = nullptr;
    GdiObject* font = nullptr;
    int bk_mode = OPAQUE;
    COLORREF text = RGB(0, 0, 0);
    COLORREF bk = RGB(255, 255, 255);
};

std::recursive_mutex g_mutex;
std::unordered_set<GdiObject*> g_objects;
std::unordered_map<HDC, std::unique_ptr<Dc>> g_dcs;

GdiObject* Stock(int index) {
    static GdiObject objects[] = {
        {Kind::Brush, RGB(255, 255, 255), false, 1, 12, false, true, 0},  // WHITE_BRUSH
        {Kind::Brush, RGB(192, 192, 192), false, 1, 12, false, true, 0},  // LTGRAY_BRUSH
        {Kind::Brush, RGB(128, 128, 128), false, 1, 12, false, true, 0},  // GRAY_BRUSH
        {Kind::Brush, RGB(64, 64, 64), false, 1, 12, false, true, 0},     // DKGRAY_BRUSH
        {Kind::Brush, RGB(0, 0, 0), false, 1, 12, false, true, 0},        // BLACK_BRUSH
        {Kind::Brush, 0, true, 1, 12, false, true, 0},                    // NULL_BRUSH
        {Kind::Pen, RGB(255, 255, 255), false, 1, 12, false, true, 0},    // WHITE_PEN
        {Kind::Pen, RGB(0, 0, 0), false, 1, 12, false, true, 0},          // BLACK_PEN
        {Kind::Pen, 0, true, 1, 12, false, true, 0},                      // NULL_PEN
        {Kind::Font, 0, false, 1, 16, true, true, 0},                     // SYSTEM_FONT
        {Kind::Font, 0, false, 1, 12, false, true, 0},                    // DEFAULT_GUI_FONT
    };
    switch (index) {
        case WHITE_BRUSH:
        case LTGRAY_BRUSH:
        case GRAY_BRUSH:
        case DKGRAY_BRUSH:
        case BLACK_BRUSH:
        case NULL_BRUSH:
        case WHITE_PEN:
        case BLACK_PEN:
        case NULL_PEN:
            return &objects[index];
        case SYSTEM_FONT:
            return &objects[9];
        case DEFAULT_GUI_FONT:
            return &objects[10];
        default:
            return nullptr;
    }
}

bool IsStockObject(GdiObject* object) {
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, SYSTEM_FONT, DEFAULT_GUI_FONT}) {
        if (Stock(i) == object)
            return true;
    }
    return false;
}

GdiObject* Lookup(HGDIOBJ handle) {
    auto* object = static_cast<GdiObject*>(handle);
    if (IsStockObject(object) || g_objects.count(object))
        return object;
    return nullptr;
}

// The system colour brushes: (HBRUSH)(COLOR_xxx + 1) and GetSysColorBrush.
GdiObject* SystemBrush(int index) {
    static GdiObject brushes[31];
    static bool made = [] {
        for (int i = 0; i < 31; ++i)
            brushes[i] = {Kind::Brush, platform::gdi::SystemColor(i), false, 1, 12, false, true, 0};
        return true;
    }();
    (void)made;
    return index >= 0 && index < 31 ? &brushes[index] : nullptr;
}

GdiObject* BrushOf(HBRUSH handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value >= 1 && value <= 31)
        return SystemBrush(static_cast<int>(value - 1));
    for (int i = 0; i < 31; ++i) {
        if (SystemBrush(i) == reinterpret_cast<GdiObject*>(handle))
            return SystemBrush(i);
    }
    GdiObject* object = Lookup(handle);
    return object && object->kind == Kind::Brush ? object : nullptr;
}

Dc* DcOf(HDC handle) {
    auto it = g_dcs.find(handle);
    return it == g_dcs.end() ? nullptr : it->second.get();
}

void SetColor(cairo_t* cr, COLORREF color) {
    cairo_set_source_rgb(cr, GetRValue(color) / 255.0, GetGValue(color) / 255.0,
                         GetBValue(color) / 255.0);
}

// A rectangle with elliptical corners (rx, ry) on pixel edges.
void RoundedPath(cairo_t* cr, double l, double t, double r, double b, double rx, double ry) {
    rx = std::min(rx, (r - l) / 2);
    ry = std::min(ry, (b - t) / 2);
    cairo_new_path(cr);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, l, t, r - l, b - t);
        return;
    }
    auto corner = [&](double cx, double cy, double from, double to) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
    };
    const double pi = 3.14159265358979323846;
    corner(r - rx, t + ry, -pi / 2, 0);
    corner(r - rx, b - ry, 0, pi / 2);
    corner(l + rx, b - ry, pi / 2, pi);
    corner(l + rx, t + ry, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

bool Shape(HDC handle, int left, int top, int right, int bottom, int rx2, int ry2) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc)
        return false;
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    cairo_t* cr = dc->cr;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (dc->brush && !dc->brush->hollow) {
        RoundedPath(cr, left, top, right, bottom, rx2 / 2.0, ry2 / 2.0);
        SetColor(cr, dc->brush->color);
        cairo_fill(cr);
    }
    if (dc->pen && !dc->pen->hollow && dc->pen->width > 0) {
        double half = dc->pen->width / 2.0;
        RoundedPath(cr, left + half, top + half, right - half, bottom - half, rx2 / 2.0 - half,
                    ry2 / 2.0 - half);
        cairo_set_line_width(cr, dc->pen->width);
        SetColor(cr, dc->pen->color);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
    return true;
}

}  // namespace

namespace platform::gdi {

COLORREF SystemColor(int index) {
    switch (index) {
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_WINDOWTEXT:
        case COLOR_BTNTEXT:
            return RGB(0, 0, 0);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        default:
            return RGB(240, 240, 240);
    }
}

HDC CreateWindowDc(HWND window, cairo_surface_t* surface) {
    std::lock_guard lock(g_mutex);
    auto dc = std::make_unique<Dc>();
    dc->window = window;
    dc->surface = cairo_surface_reference(surface);
    dc->cr = cairo_create(surface);
    dc->brush = Stock(WHITE_BRUSH);
    dc->pen = Stock(BLACK_PEN);
    dc->font = Stock(SYSTEM_FONT);
    dc->brush->selected++;
    dc->pen->selected++;
    dc->font->selected++;
    HDC handle = reinterpret_cast<HDC>(dc.get());
    g_dcs.emplace(handle, std::move(dc));
    return handle;
}

void ReleaseWindowDc(HDC handle) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc)
        return;
    for (GdiObject* o : {dc->brush, dc->pen, dc->font}) {
        if (o)
            o->selected--;
    }
    cairo_destroy(dc->cr);
    cairo_surface_flush(dc->surface);
    cairo_surface_destroy(dc->surface);
    g_dcs.erase(handle);
}

}  // namespace platform::gdi

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    if (auto code = platform::CheckFault("CreateSolidBrush")) {
        SetLastError(*code);
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    auto* object = new GdiObject{Kind::Brush, color & 0xFFFFFF};
    g_objects.insert(object);
    return reinterpret_cast<HBRUSH>(object);
}

HPEN WINAPI CreatePen(int style, int width, COLORREF color) {
    if (auto code = platform::CheckFault("CreatePen")) {
        SetLastError(*code);
        return nullptr;
    }
    if (style != PS_SOLID && style != PS_NULL && style != PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    auto* object = new GdiObject{Kind::Pen, color & 0xFFFFFF, style == PS_NULL, std::max(width, 1)};
    g_objects.insert(object);
    return reinterpret_cast<HPEN>(object);
}

HGDIOBJ WINAPI GetStockObject(int index) {
    return Stock(index);
}

HGDIOBJ WINAPI SelectObject(HDC handle, HGDIOBJ object) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    GdiObject* o = Lookup(object);
    if (!o) {
        for (int i = 0; i < 31 && !o; ++i) {
            if (SystemBrush(i) == static_cast<GdiObject*>(object))
                o = SystemBrush(i);
        }
    }
    if (!dc || !o) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject** slot = o->kind == Kind::Brush ? &dc->brush
                       : o->kind == Kind::Pen ? &dc->pen
                                              : &dc->font;
    GdiObject* old = *slot;
    if (old)
        old->selected--;
    *slot = o;
    o->selected++;
    return old;
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
    std::lock_guard lock(g_mutex);
    auto* o = static_cast<GdiObject*>(object);
    if (IsStockObject(o))
        return TRUE;
    if (!g_objects.count(o)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (o->selected > 0)
        return FALSE;  // Windows refuses to delete an object selected into a DC
    g_objects.erase(o);
    delete o;
    return TRUE;
}

BOOL WINAPI RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height) {
    return Shape(dc, left, top, right, bottom, width, height) ? TRUE : FALSE;
}

BOOL WINAPI Rectangle(HDC dc, int left, int top, int right, int bottom) {
    return Shape(dc, left, top, right, bottom, 0, 0) ? TRUE : FALSE;
}

int WINAPI SetBkMode(HDC handle, int mode) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int old = dc->bk_mode;
    dc->bk_mode = mode;
    return old;
}

COLORREF WINAPI SetBkColor(HDC handle, COLORREF color) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    COLORREF old = dc->bk;
    dc->bk = color & 0xFFFFFF;
    return old;
}

COLORREF WINAPI SetTextColor(HDC handle, COLORREF color) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    COLORREF old = dc->text;
    dc->text = color & 0xFFFFFF;
    return old;
}

COLORREF WINAPI GetPixel(HDC handle, int x, int y) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    cairo_surface_flush(dc->surface);
    int w = cairo_image_surface_get_width(dc->surface);
    int h = cairo_image_surface_get_height(dc->surface);
    if (x < 0 || y < 0 || x >= w || y >= h)
        return CLR_INVALID;
    const unsigned char* data = cairo_image_surface_get_data(dc->surface);
    int stride = cairo_image_surface_get_stride(dc->surface);
    uint32_t pixel;
    std::memcpy(&pixel, data + y * stride + x * 4, 4);
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// ---------------------------------------------------------------- user32's drawing calls

int WINAPI FillRect(HDC handle, const RECT* rect, HBRUSH brush) {
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    GdiObject* b = BrushOf(brush);
    if (!dc || !rect || !b) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (b->hollow || rect->right <= rect->left || rect->bottom <= rect->top)
        return 1;
    cairo_save(dc->cr);
    cairo_rectangle(dc->cr, rect->left, rect->top, rect->right - rect->left,
                    rect->bottom - rect->top);
    SetColor(dc->cr, b->color);
    cairo_fill(dc->cr);
    cairo_restore(dc->cr);
    return 1;
}

HBRUSH WINAPI GetSysColorBrush(int index) {
    return reinterpret_cast<HBRUSH>(SystemBrush(index));
}

DWORD WINAPI GetSysColor(int index) {
    return platform::gdi::SystemColor(index);
}

int WINAPI DrawTextW(HDC handle, LPCWSTR text, int count, LPRECT rect, UINT format) {
    if (!text || !rect)
        return 0;
    std::wstring wide =
        count < 0 ? std::wstring(text) : std::wstring(text, static_cast<size_t>(count));
    if (!(format & DT_NOPREFIX)) {
        // "&x" shows x (underlined on Windows), "&&" one ampersand.
        std::wstring shown;
        for (size_t i = 0; i < wide.size(); ++i) {
            if (wide[i] == L'&' && i + 1 < wide.size())
                ++i;
            shown += wide[i];
        }
        wide = shown;
    }
    std::string utf8 = platform::ToUtf8(wide.c_str(), wide.size());
    std::lock_guard lock(g_mutex);
    Dc* dc = DcOf(handle);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    cairo_t* cr = dc->cr;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font,
                                             (dc->font ? dc->font->pixel_size : 16) * PANGO_SCALE);
    if (dc->font && dc->font->bold)
        pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    int box_w = rect->right - rect->left, box_h = rect->bottom - rect->top;
    if (format & DT_SINGLELINE) {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        if ((format & DT_END_ELLIPSIS) && box_w > 0) {
            pango_layout_set_width(layout, box_w * PANGO_SCALE);
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
    } else if ((format & DT_WORDBREAK) && box_w > 0) {
        pango_layout_set_width(layout, box_w * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    }
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    int text_w = logical.width, text_h = logical.height;
    if (format & DT_CALCRECT) {
        rect->right = rect->left + text_w;
        rect->bottom = rect->top + text_h;
        g_object_unref(layout);
        return text_h;
    }
    double x = rect->left - logical.x;
    if (format & DT_CENTER)
        x = rect->left + (box_w - text_w) / 2.0 - logical.x;
    else if (format & DT_RIGHT)
        x = rect->right - text_w - logical.x;
    double y = rect->top;
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        y = rect->top + (box_h - text_h) / 2.0;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        y = rect->bottom - text_h;
    cairo_save(cr);
    cairo_rectangle(cr, rect->left, rect->top, box_w, box_h);
    cairo_clip(cr);
    if (dc->bk_mode == OPAQUE) {
        cairo_rectangle(cr, x + logical.x, y, text_w, text_h);
        SetColor(cr, dc->bk);
        cairo_fill(cr);
    }
    SetColor(cr, dc->text);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
    return text_h;
}
