#include "store/RefreshAnswer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>
#include <limits>

namespace {

// Coverage stored for an element that gives none: "Variable selon contrat",
// the safe answer at a counter (call the insurer).
const int unknownTreatment = 0;

// A number written as text the way a script would print it: whole numbers
// without a fraction.
QString numberText(double number)
{
    if (std::floor(number) == number && std::fabs(number) <= RefreshAnswer::maxVersion)
        return QString::number(qint64(number));
    return QString::number(number, 'g', 17);
}

bool isDecimalDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

RefreshAnswer::RefreshAnswer(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        refusal = QStringLiteral("the answer is not JSON (%1 at byte %2)")
                      .arg(error.errorString())
                      .arg(error.offset);
        return;
    }
    const QJsonValue resultValue = document.object().value(QLatin1String("result"));
    if (!document.isObject() || !resultValue.isObject()) {
        refusal = QStringLiteral("the answer has no result");
        return;
    }
    result = resultValue.toObject();
    readVersion(result.value(QLatin1String("data_version")));
}

void RefreshAnswer::readVersion(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return;
    double number = std::numeric_limits<double>::quiet_NaN();
    if (value.isDouble())
        number = value.toDouble();
    else if (value.isString() && isDecimalDigits(value.toString()) && value.toString().size() <= 16)
        number = value.toString().toDouble();
    // Only a whole number that reads back exactly as it was written: 1e308 or
    // 2^53 + 1 would be stored as texts that read back as other numbers.
    if (!(number >= 0 && number <= maxVersion && std::floor(number) == number)) {
        refusal = QStringLiteral("the answer's data version %1 is not a whole number from 0 to %2")
                      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{value})
                                                 .toJson(QJsonDocument::Compact)
                                                 .mid(1)
                                                 .chopped(1)))
                      .arg(maxVersion);
        return;
    }
    versionGiven = true;
    dataVersion = qint64(number);
}

QVector<RefreshAnswer::Row> RefreshAnswer::rows()
{
    const QJsonValue data = result.value(QLatin1String("data"));
    if (!data.isArray()) {
        refusal = QStringLiteral("the answer's data is not a list");
        return {};
    }
    const QJsonArray list = data.toArray();
    // An empty list is a broken answer, not a vendor without insurers:
    // applying it would leave the counter without any result.
    if (list.isEmpty()) {
        refusal = QStringLiteral("the answer's list is empty");
        return {};
    }
    if (list.size() > maxRows) {
        refusal = QStringLiteral("the answer's list holds %1 insurers, more than %2")
                      .arg(list.size())
                      .arg(maxRows);
        return {};
    }
    QVector<Row> out(list.size());
    for (int i = 0; i < list.size(); ++i)
        if (!readRow(list.at(i), i, &out[i]))
            return {};
    return out;
}

bool RefreshAnswer::readRow(const QJsonValue &element, int position, Row *row)
{
    const QJsonObject object = element.toObject();
    const QJsonValue name = object.value(QLatin1String("name"));
    if (name.isUndefined() || name.isNull()) {
        refusal = QStringLiteral("an insurer of the answer has no name (element %1)").arg(position);
        return false;
    }
    if (!name.isString()) {
        refusal = QStringLiteral("an insurer's name is not a text (element %1)").arg(position);
        return false;
    }
    row->name = name.toString();
    if (row->name.size() > maxNameLength) {
        refusal = QStringLiteral("an insurer's name is longer than %1 characters (element %2)")
                      .arg(maxNameLength)
                      .arg(position);
        return false;
    }

    // Other fields are stored as they come: a text as text, a number as its
    // text, null or missing as NULL; a list or an object is no field value.
    const auto field = [&](const char *key, QVariant *out) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isArray() || value.isObject()) {
            refusal = QStringLiteral("an insurer's %1 is not a text (element %2)")
                          .arg(QLatin1String(key))
                          .arg(position);
            return false;
        }
        if (value.isString())
            *out = value.toString();
        else if (value.isDouble())
            *out = numberText(value.toDouble());
        else if (value.isBool())
            *out = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else
            *out = QVariant(QVariant::String);
        return true;
    };
    if (!field("phone", &row->phone) || !field("logo", &row->logo) ||
        !field("treatment", &row->treatment))
        return false;
    // The column's numeric type turns "1" into 1; a coverage not given is "varies".
    if (row->treatment.isNull() || row->treatment.toString().isEmpty())
        row->treatment = unknownTreatment;
    else if (object.value(QLatin1String("treatment")).isBool())
        row->treatment = object.value(QLatin1String("treatment")).toBool() ? 1 : 0;
    return true;
}

double RefreshAnswer::storedVersion(const QString &text)
{
    const QString trimmed = text.trimmed();
    int end = 0;
    if (end < trimmed.size() &&
        (trimmed.at(end) == QLatin1Char('-') || trimmed.at(end) == QLatin1Char('+')))
        ++end;
    const int digitsStart = end;
    while (end < trimmed.size() && trimmed.at(end).isDigit() && trimmed.at(end).unicode() < 128)
        ++end;
    if (end == digitsStart)
        return std::numeric_limits<double>::quiet_NaN();
    return trimmed.left(end).toDouble();
}
