/*
 * Turns a layers.json into a flat, bottom-first list of layer plans. ReadLayersJson parses the
 * text and reads the listed layers and groups into entries through Fields, which checks types and
 * ranges and words its errors with their place in the text. The entries then pass through
 * CheckTree, FoldGroupPixels and AppendRecords in that order: the last two match entries by group
 * id and rely on ids being unique and parents forming a proper tree. The first fault ends the
 * reading, and its message travels back through one shared error string.
 */
#include "LayersJson.h"

#include "Args.h"
#include "Json.h"
#include "Output.h"

#include "API/Filters/Psd/Host/HostTypes.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace Tool {

namespace {

// Keeps left and top well inside int32_t, whose largest value is 2147483647, so ReadLayer can
// narrow them.
constexpr int64_t kMaxOffset = 1000000000;
// Ids are read from 0 upwards, so -1 cannot clash with a group.
constexpr int64_t kTop = -1; // parent of a top-level entry

// A layer or group of the file, with its place in the tree.
struct Entry {
    LayerPlan Plan;
    bool IsGroup = false;
    int64_t Order = 0; // a layer's recordIndex or a group's id: the stacking order among siblings
    int64_t Parent = kTop;
    bool HasRecordIndex = false;
    std::string Path; // "layers[3]", "groups[0]"
};

// Reads the members of one object, naming the member at fault.
class Fields {
  public:
    Fields(const JsonDocument& doc, const Json& object, std::string path, std::string* error)
        : doc_(doc), object_(object), path_(std::move(path)), error_(error) {}

    const Json* Find(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    std::string PathOf(const char* key) const { return path_ + (path_.empty() ? "" : ".") + key; }
    const std::string& Path() const { return path_; }
    Fields Member(const Json& object, const char* key) const {
        return Fields(doc_, object, PathOf(key), error_);
    }
    // Returns false so that a check can report and leave in one statement. Callers chain the
    // readers with ||, so the first fault's message is the one kept.
    bool Fail(const std::string& path, const std::string& what) const {
        *error_ = doc_.Where(path) + ": " + what;
        return false;
    }

    // A whole number within low..high; absent (or null, when allowed) keeps *value.
    bool Integer(const char* key, int64_t low, int64_t high, int64_t* value, bool nullable = false,
                 bool* isNull = nullptr) const {
        const Json* v = Find(key);
        if (!v)
            return true;
        // Null leaves *value alone and is reported through isNull, which a nullable call has to
        // supply.
        if (nullable && v->is_null()) {
            *isNull = true;
            return true;
        }
        // The test runs on a double, so 255.0 passes as 255 and 12.5 fails. A value out of range
        // is turned away before it is converted to int64_t.
        const double number = v->is_number() ? v->get<double>() : NAN;
        if (!v->is_number() || number != std::floor(number) || number < double(low) || number > double(high))
            return Fail(PathOf(key), "must be a whole number from " + std::to_string(low) + " to " +
                                         std::to_string(high) + (nullable ? ", or null" : ""));
        *value = v->is_number_float() ? int64_t(number) : v->get<int64_t>();
        return true;
    }
    // A string; null and absence give *present false.
    bool String(const char* key, std::string* value, bool* present = nullptr) const {
        const Json* v = Find(key);
        // An empty string counts as present, so a layer named "" differs from one with no name.
        if (present)
            *present = v && v->is_string();
        if (!v || v->is_null())
            return true;
        if (!v->is_string())
            return Fail(PathOf(key), "must be a string");
        *value = v->get<std::string>();
        return true;
    }
    bool Bool(const char* key, bool* value) const {
        const Json* v = Find(key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return Fail(PathOf(key), "must be true or false");
        *value = v->get<bool>();
        return true;
    }
    bool Blend(const char* key, std::string* blend) const {
        std::string text;
        if (!String(key, &text))
            return false;
        // Absent, null and empty text all leave *blend at the caller's default, such as "pass" for
        // groups.
        if (!text.empty() && !ParseBlendKey(text, blend))
            return Fail(PathOf(key), "must be 1 to 4 printable ASCII characters");
        return true;
    }
    bool Parent(int64_t* parent) const {
        bool isNull = false;
        int64_t id = kTop;
        // Absent and null both mean top level: an absent parent leaves id at kTop.
        if (!Integer("parent", 0, INT32_MAX, &id, true, &isNull))
            return false;
        *parent = isNull ? kTop : id;
        return true;
    }

  private:
    const JsonDocument& doc_;
    const Json& object_;
    std::string path_;
    std::string* error_;
};

bool ReadLayer(const Fields& f, const std::string& base, Entry* entry) {
    LayerPlan& plan = entry->Plan;
    std::string mask;
    // These are the values that stay when a member is absent. Order, by contrast, arrives already
    // set by the caller and changes only if recordIndex is given.
    int64_t left = 0, top = 0, opacity = 255, clipping = 0;
    bool visible = true;
    const Json* flags = f.Find("flags");
    if (flags && !flags->is_object())
        return f.Fail(f.PathOf("flags"), "must be an object");
    if (!f.String("name", &plan.Name, &plan.HasName) || !f.Integer("left", -kMaxOffset, kMaxOffset, &left) ||
        !f.Integer("top", -kMaxOffset, kMaxOffset, &top) || !f.Integer("opacity", 0, 255, &opacity) ||
        !f.Integer("clipping", 0, 255, &clipping) || !f.Blend("blendKey", &plan.Blend) ||
        !f.String("mask", &mask) || !f.Parent(&entry->Parent) ||
        !f.Integer("recordIndex", 0, INT32_MAX, &entry->Order))
        return false;
    if (flags && !f.Member(*flags, "flags").Bool("visible", &visible))
        return false;
    plan.Left = int32_t(left);
    plan.Top = int32_t(top);
    plan.Opacity = int32_t(opacity);
    plan.Clipping = int32_t(clipping);
    plan.Hidden = !visible;
    if (!mask.empty()) {
        plan.Mask = JoinPath(base, mask);
        plan.BakeMask = true;
    }
    return true;
}

bool ReadGroup(const Fields& f, Entry* entry) {
    LayerPlan& plan = entry->Plan;
    // Integer accepts a missing member and would leave Order at 0, so the id is asked for first.
    if (!f.Find("id"))
        return f.Fail(f.Path(), "a group needs an \"id\"");
    int64_t opacity = 255;
    bool visible = true, open = true;
    plan.Blend = "pass";
    if (!f.Integer("id", 0, INT32_MAX, &entry->Order) || !f.String("name", &plan.Name, &plan.HasName) ||
        !f.Parent(&entry->Parent) || !f.Integer("opacity", 0, 255, &opacity) ||
        !f.Blend("blendKey", &plan.Blend) || !f.Bool("visible", &visible) || !f.Bool("open", &open))
        return false;
    plan.Kind = open ? LAYER_KIND_OPEN_GROUP : LAYER_KIND_CLOSED_GROUP;
    plan.Opacity = int32_t(opacity);
    plan.Hidden = !visible;
    entry->IsGroup = true;
    return true;
}

// Every parent names a group, no id is used twice, and no group lies inside itself.
bool CheckTree(const JsonDocument& doc, const std::vector<Entry>& entries, std::string* error) {
    // AppendRecords walks down from the top level, so a group in a cycle or under an unknown
    // parent would never be reached, and its layers would be dropped without a message.
    std::map<int64_t, size_t> groups;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].IsGroup)
            continue;
        const auto placed = groups.emplace(entries[i].Order, i);
        if (!placed.second) {
            *error = doc.Where(entries[i].Path + ".id") + ": id " + std::to_string(entries[i].Order) +
                     " is also the id of " + entries[placed.first->second].Path;
            return false;
        }
    }
    for (const Entry& e : entries)
        if (e.Parent != kTop && groups.count(e.Parent) == 0) {
            *error = doc.Where(e.Path + ".parent") + ": no group has the id " + std::to_string(e.Parent);
            return false;
        }
    for (const Entry& e : entries) {
        if (!e.IsGroup)
            continue;
        // Up the chain of parents: more steps than there are groups means a cycle.
        int64_t at = e.Parent;
        for (size_t steps = 0; at != kTop; ++steps) {
            // The step limit catches a group that hangs below a cycle without being in it. If 1
            // and 2 are each other's parent and 3 lies in 1, the walk from 3 sees 1, 2, 1, 2 and
            // never 3; with three groups it ends when steps reaches 4.
            if (at == e.Order || steps > groups.size()) {
                *error = doc.Where(e.Path + ".parent") + ": the group lies inside itself through its parents";
                return false;
            }
            at = entries[groups[at]].Parent;
        }
    }
    return true;
}

// A group record that has pixels is listed as a layer too (its recordIndex is the group's id): the group
// record takes the pixels, and the layer is not written a second time.
void FoldGroupPixels(std::vector<Entry>* entries) {
    std::map<int64_t, size_t> groups;
    for (size_t i = 0; i < entries->size(); ++i)
        if ((*entries)[i].IsGroup)
            groups.emplace((*entries)[i].Order, i);
    std::vector<Entry> kept;
    for (Entry& e : *entries) {
        const auto group = groups.find(e.Order);
        // A layer without a recordIndex stays a layer even if the Order it took over from the
        // previous one equals a group's id.
        if (e.IsGroup || !e.HasRecordIndex || group == groups.end()) {
            kept.push_back(e);
            continue;
        }
        // Name, opacity, blend key, visibility and parent stay those of the group's own entry.
        LayerPlan& plan = (*entries)[group->second].Plan;
        plan.File = e.Plan.File;
        plan.Left = e.Plan.Left;
        plan.Top = e.Plan.Top;
        plan.Clipping = e.Plan.Clipping;
        plan.Mask = e.Plan.Mask;
        plan.BakeMask = e.Plan.BakeMask;
    }
    // The groups in kept were copied before their pixels were set: take them again.
    for (Entry& e : kept)
        if (e.IsGroup)
            e = (*entries)[groups[e.Order]];
    *entries = kept;
}

// Bottom first: a group's closing record, its content, the group record; siblings by their order.
void AppendRecords(const std::vector<Entry>& entries, int64_t parent, std::vector<LayerPlan>* records) {
    std::vector<const Entry*> children;
    for (const Entry& e : entries)
        if (e.Parent == parent)
            children.push_back(&e);
    // The sort has to be stable because layers without a recordIndex share the Order of the one
    // before: recordIndex 5 followed by two layers without one gives 5, 5, 5, and they keep their
    // listed sequence.
    std::stable_sort(children.begin(), children.end(),
                     [](const Entry* a, const Entry* b) { return a->Order < b->Order; });
    for (const Entry* child : children) {
        if (!child->IsGroup) {
            records->push_back(child->Plan);
            continue;
        }
        // The closing record is made here, as entries hold only layers and groups. A top-level
        // layer 0 and a top-level group 3 around layer 2 come out as layer 0, closing record,
        // layer 2, group 3.
        LayerPlan end;
        end.Kind = LAYER_KIND_GROUP_END;
        end.Name = "</Layer group>";
        end.HasName = true;
        records->push_back(end);
        AppendRecords(entries, child->Order, records);
        records->push_back(child->Plan);
    }
}

} // namespace

// Shorter keys are padded with spaces to four characters, so "lum" becomes "lum "; *key is written
// only on success.
bool ParseBlendKey(const std::string& text, std::string* key) {
    if (text.empty() || text.size() > 4)
        return false;
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7E.
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    *key = text + std::string(4 - text.size(), ' ');
    return true;
}

// The composite path and the size are set before the entries are read, so they may be filled in
// even when the call fails. Records are appended only after all checks have passed, behind
// whatever the list already holds.
int ReadLayersJson(const std::string& path, std::vector<LayerPlan>* records, std::string* composite,
                   int32_t* width, int32_t* height) {
    std::string text, error;
    if (!ReadTextFile(path, &text, &error))
        return Error(path, error);
    JsonDocument doc;
    if (!ParseJsonDocument(text, &doc, &error))
        return Error(path, error);
    if (!doc.Root.is_object())
        return Error(path, "not a layers.json: the text is not an object");
    const Fields root(doc, doc.Root, "", &error);
    const Json* layers = root.Find("layers");
    const Json* groups = root.Find("groups");
    if (!layers || !layers->is_array())
        return Error(path, layers ? doc.Where("layers") + ": must be an array"
                                  : "not a layers.json: no \"layers\" array");
    if (groups && !groups->is_array())
        return Error(path, doc.Where("groups") + ": must be an array");
    // A missing version counts as 1; the value is checked but does not change how the rest is
    // read. Missing sizes come back as 0.
    int64_t version = 1, w = 0, h = 0;
    std::string compositeName;
    if (!root.Integer("version", 1, 2, &version) || !root.String("composite", &compositeName) ||
        !root.Integer("width", 0, INT32_MAX, &w) || !root.Integer("height", 0, INT32_MAX, &h))
        return Error(path, error);
    const std::string base = DirectoryOf(path);
    *composite = compositeName.empty() ? "" : JoinPath(base, compositeName);
    *width = int32_t(w);
    *height = int32_t(h);

    std::vector<Entry> entries;
    int64_t lastOrder = 0;
    for (size_t i = 0; i < layers->size(); ++i) {
        Entry entry;
        // The index is that of the JSON array, so skipped layers do not shift the paths that Where
        // looks up.
        entry.Path = "layers[" + std::to_string(i) + "]";
        const Json& item = (*layers)[i];
        if (!item.is_object())
            return Error(path, doc.Where(entry.Path) + ": must be an object");
        const Fields f(doc, item, entry.Path, &error);
        std::string file, failed;
        if (!f.String("file", &file) || !f.String("error", &failed))
            return Error(path, error);
        // A layer without a file is passed over before its remaining members are read, so faults
        // in them go unreported and lastOrder stays as it was.
        if (file.empty()) {
            Note(path + ": " + entry.Path +
                 (failed.empty() ? " has no pixels" : " was not exported (" + failed + ")") + "; skipped");
            continue;
        }
        // A layer without a record index stacks just above the one listed before it.
        entry.Order = lastOrder;
        entry.HasRecordIndex = item.contains("recordIndex");
        if (!ReadLayer(f, base, &entry))
            return Error(path, error);
        lastOrder = entry.Order;
        entry.Plan.File = JoinPath(base, file);
        entries.push_back(entry);
    }
    // Without a "groups" member only top-level layers get through, since CheckTree then knows no
    // ids.
    for (size_t i = 0; groups && i < groups->size(); ++i) {
        Entry entry;
        entry.Path = "groups[" + std::to_string(i) + "]";
        const Json& item = (*groups)[i];
        if (!item.is_object())
            return Error(path, doc.Where(entry.Path) + ": must be an object");
        if (!ReadGroup(Fields(doc, item, entry.Path, &error), &entry))
            return Error(path, error);
        entries.push_back(entry);
    }
    if (!CheckTree(doc, entries, &error))
        return Error(path, error);
    FoldGroupPixels(&entries);
    AppendRecords(entries, kTop, records);
    return kExitOk;
}

} // namespace Tool
