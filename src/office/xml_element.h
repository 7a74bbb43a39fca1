#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>

#include "office/office_error.h"

namespace qimu::pptx {

// Namespaces of the presentation package, each always written with the same prefix.
inline constexpr const char* NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* NS_P = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr const char* NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A small mutable XML tree. Element and attribute names are qualified with the package's fixed
// prefixes ("a:rPr", "r:embed"); the document writer declares the prefixes on the root element.
//
// Pointers to elements stay valid until the element itself is removed from its parent.
class XmlElement {
public:
    explicit XmlElement(QString name) : name_(std::move(name)) {}

    const QString& name() const { return name_; }

    bool has_attribute(const QString& name) const;
    QString attribute(const QString& name, const QString& fallback = {}) const;
    XmlElement& set_attribute(const QString& name, const QString& value);
    XmlElement& set_attribute(const QString& name, qint64 value);
    void remove_attribute(const QString& name);
    const QList<std::pair<QString, QString>>& attributes() const { return attributes_; }

    const QString& text() const { return text_; }
    void set_text(const QString& text) { text_ = text; }

    const std::vector<std::unique_ptr<XmlElement>>& children() const { return children_; }
    XmlElement* parent() const { return parent_; }
    XmlElement* child(const QString& name) const;
    QList<XmlElement*> children_named(const QString& name) const;
    // Every descendant (depth first) with that name.
    QList<XmlElement*> descendants(const QString& name) const;

    // Appends at the end, ignoring schema order.
    XmlElement& append(const QString& name);
    XmlElement& append(std::unique_ptr<XmlElement> element);
    // Inserts where the DrawingML / PresentationML schema puts a child of that name under this
    // element (see child_rank); unknown names go last.
    XmlElement& insert(const QString& name);
    // The first child of that name, or a new one inserted in schema order.
    XmlElement& get_or_insert(const QString& name);
    // Removes every child with one of these names.
    void remove_children(std::initializer_list<QString> names);
    void remove_child(const XmlElement* element);
    std::unique_ptr<XmlElement> take_child(const XmlElement* element);
    std::unique_ptr<XmlElement> clone() const;

private:
    QString name_;
    QString text_;
    QList<std::pair<QString, QString>> attributes_;
    std::vector<std::unique_ptr<XmlElement>> children_;
    XmlElement* parent_ = nullptr;
};

// Rank of a child within its parent's schema sequence; members of one choice share a rank.
// nullopt when the parent's sequence is not known or the child is not in it.
std::optional<int> child_rank(const QString& parent, const QString& child);

// Serialises a document: XML declaration (standalone), then the root with the namespace
// declarations it needs. `extra_namespaces` adds prefix/URI pairs for the root.
QByteArray write_xml_document(const XmlElement& root, const QList<std::pair<QString, QString>>& extra_namespaces = {});

// Parses a document into a tree whose names use the fixed prefixes of the known namespaces
// (prefixes of unknown namespaces are kept as written). Throws OfficeCorruptionError.
// The whole document is always read, so that any fault in it is found, but elements deeper than
// `max_depth` (the root is at depth 1) are left out of the tree: a check that looks no deeper
// then skips building most of a large part.
std::unique_ptr<XmlElement> parse_xml_document(const QByteArray& bytes, const QString& part_name,
                                               int max_depth = std::numeric_limits<int>::max());

}  // namespace qimu::pptx
